-- v4 -> v5: Update account JID format
UPDATE chatlane_device SET jid=REPLACE(jid, '.0', '');
