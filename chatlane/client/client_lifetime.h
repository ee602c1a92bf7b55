// How a client goes when its last reference is dropped. Inside the client
// only (NewClient's deleter and the stanza runner).
#pragma once

namespace chatlane {

class Client;

// Destroys `cli` at once, as the owner that dropped it expects (the
// destructor joins the client's tasks) — except when a stanza handler of
// that client dropped it on the client's own stanza runner: then the
// client goes once the handler has returned, on that runner, so the
// handler never returns into a destroyed client.
void DestroyClient(Client* cli);

}  // namespace chatlane
