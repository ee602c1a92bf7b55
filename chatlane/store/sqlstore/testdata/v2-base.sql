-- The tables of a version 2 database: what the latest schema holds, less
-- everything that the steps from version 3 on add.
CREATE TABLE chatlane_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE chatlane_identity_keys (
	our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_pre_keys (
	jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_sessions (
	our_jid TEXT, their_id TEXT, session bytea,
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_sender_keys (
	our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_app_state_sync_keys (
	jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_app_state_version (
	jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_app_state_mutation_macs (
	jid TEXT, name TEXT, version BIGINT,
	index_mac bytea CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES chatlane_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_contacts (
	our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE chatlane_chat_settings (
	our_jid TEXT, chat_jid TEXT,
	muted_until BIGINT NOT NULL DEFAULT 0,
	pinned BOOLEAN NOT NULL DEFAULT false,
	archived BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES chatlane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
