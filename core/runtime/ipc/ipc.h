#pragma once
// The local transport under the object RPC: whole messages between two
// processes of one machine, through a 1 MiB shared section per connection.
//
// A listening endpoint is a Unix seqpacket socket file <endpoint name> in
// the endpoint folder of the listener's user (ipc-<uid> in the machine's
// runtime folder, /run/qorvel or <VESK_ROOT>/run: made by root's listeners
// for each user that connects to them, and only that user can make entries
// in it, so no one can take the name first; outside VESK_ROOT, until root
// made it, the user's own runtime folder), and the abstract name
// "@qorvel/<endpoint name>" as a second way in
// when it is free. A connector looks in the folder of the user of the
// process it wants, then at the abstract name, and takes the listener only
// when the kernel's pid and uid of it are the ones it meant. The connecting
// side creates the section (a sealed memfd) and passes it over that socket;
// the listener answers on the socket. From then on the socket carries the
// two sides' one-byte bells (records for you, room for you), and its
// hang-up is the peer's end. Who is on the other side comes from the kernel
// (SO_PEERCRED), never from what the peer writes. An accepted connection
// keeps three descriptors: its handle, the socket and a private event.
//
// A listener keeps at most as many connections as its descriptor limit
// leaves room for after a reserve; a connector over that bound gets a
// refusal (IpcOpen fails with errno EUSERS, both sides trace it). It bounds
// what other users (not root, not its own) can make it
// hold: silent connections and open connections per user, a request whose
// section lock is held is refused, a reader never waits for the lock word of
// such a peer (a connection whose lock stays held is dropped), and the time
// its threads wait for locks and room that one user's peers keep is a slowly
// refilled budget.
//
// Every handle is a descriptor of the handle table (handles.h), so a thread
// waits on many connections at once with IoSelect. All functions return -1
// on failure (traced at TRC_ERROR with " VYX: ") unless noted.
#include <cstdint>

namespace vyx {

// A received message: a private copy, valid until IpcMsgFree.
struct IpcMsg;

// IpcGetInfo kinds.
inline constexpr int kIpcInfoPeerPid = 1; // u32 process id of the peer, from the kernel
inline constexpr int kIpcInfoPeerUid = 2; // u32 user id of the peer, from the kernel
// u64 start time of the peer process (clock ticks after boot, as /proc tells
// it for the kernel's pid when the connection was made; 0 when unknown)
inline constexpr int kIpcInfoPeerStartTime = 3;

// Largest message IpcWrite takes.
inline constexpr std::uint32_t kIpcMaxMessage = 1048320;

// Listens on the endpoint; a listening handle.
[[nodiscard]] int IpcCreate(const char* endpoint);
// Connects to the endpoint. With peer_pid != 0 the listener must be that
// process ("wrong server" otherwise). A connection handle.
[[nodiscard]] int IpcOpen(std::uint32_t peer_pid, const char* endpoint);
// Takes the next connection of a listening handle (readable in IoSelect).
// -1 with errno EAGAIN when the readable connection has not sent its request
// yet; the handle becomes readable again when it does.
[[nodiscard]] int IpcAccept(int listener);
// The next message: its length (*msg set; 0 with *msg set is a message of
// length 0, which is also the close notice); 0 with *msg null when the peer
// has gone; -1 with errno ENOENT when no whole message waits (a readable
// handle may hold only the first part of a long one). Messages written
// before the peer closed or ended are delivered before the 0.
[[nodiscard]] int IpcRecv(int handle, IpcMsg** msg);
// Where IpcRecvInto puts the next message: its first head_length bytes into
// head and the rest into body, when they fit in body_room.
struct IpcRecvTarget {
    unsigned char* head;
    std::uint32_t head_length;
    unsigned char* body;
    std::uint64_t body_room;
};
// As IpcRecv, but a message of one record that fits the target is copied
// into it instead of a message of its own: then the length is returned,
// *placed is set and *msg stays null. Any other message (one written in
// several records too) comes as from IpcRecv.
[[nodiscard]] int IpcRecvInto(int handle, const IpcRecvTarget& target, IpcMsg** msg, bool* placed);
// A reader that looks for its next message again at once instead of
// waiting (the rest of a long message, a call's reply): while on, the peer
// rings no bell for the records it posts and receiving takes none (nor
// sees the peer's end; a receive after it does). Off leaves the handle
// readable when messages wait, so that a wait after it sees them; a bell
// rung before the peer saw the reader looking may make one wait after it
// look for nothing. 0, or -1.
int IpcLooking(int handle, bool on);
// One pause between two looks of such a reader: it gives up the CPU when
// the peer's writer last posted from this one (and so needs it), else it
// waits a moment on its own. Then 1 when a receive may find a message (or
// the peer's end), from a look without the lock that only the receive
// confirms; else 0; -1 for a bad handle.
int IpcLookPause(int handle);
unsigned char* IpcMsgData(IpcMsg* msg);
std::uint32_t IpcMsgLength(const IpcMsg* msg);
// Frees a message from IpcRecv (the handle may be closed by then); 0.
int IpcMsgFree(int handle, IpcMsg* msg);
// Sends one message; waits while the section is full (never holding the
// handle's lock), and fails when the peer ends or the handle is closed.
// The length, or -1.
[[nodiscard]] int IpcWrite(int handle, const void* data, std::uint32_t length);
// As IpcWrite, for one message made of count parts, each copied from where
// it is.
struct IpcPart {
    const void* data;
    std::uint32_t length;
};
[[nodiscard]] int IpcWriteParts(int handle, const IpcPart* parts, int count);
// 0 when the kind is known, *size >= 4 and the peer is alive: the buffer gets
// the u32 and *size becomes 4.
[[nodiscard]] int IpcGetInfo(int handle, int kind, void* buffer, std::uint32_t* size);
// Closes a listening or connection handle; 0.
int IpcClose(int handle);

// A watch set: connections that one thread waits on through a single
// descriptor, while other threads take them out of it and put them back
// without waking that thread. IpcWatchCreate returns a handle that is
// readable while a connection in it is on and has input or a gone peer (and,
// rarely, once for one that is off, when a writer of ours waiting for room
// took its input out: IpcWatchReady then gives nothing for it).
[[nodiscard]] int IpcWatchCreate();
// Enters the connection into the set (first call) and turns it on or off;
// one that is put back on while it has input makes the set readable. The
// connection leaves the set when it is closed. A listening handle may be
// entered too: it is ready while a connection waits for IpcAccept (or the
// handle is closed); off takes it out. 0, or -1.
[[nodiscard]] int IpcWatch(int handle, int watch, bool on);
// Handles of connections that are on and ready, without waiting: their
// count (at most max), 0 when none, -1 on failure.
[[nodiscard]] int IpcWatchReady(int watch, int* handles, int max);
// Enters the calling thread's wake-up (ThQueueApc) into the set, or takes
// it out, so that the thread can wait on the set alone with IpcWatchWait.
// 0, or -1.
[[nodiscard]] int IpcWatchWake(int watch, bool on);
// Waits up to timeout_ms for the set: as IpcWatchReady, but *woken is set
// (and the wake-up taken) when the thread was woken through a wake-up
// IpcWatchWake entered. 0 handles also after a time-out.
[[nodiscard]] int IpcWatchWait(int watch, int* handles, int max, std::uint32_t timeout_ms, bool* woken);

// The readiness test registered with the handle table for every IPC handle.
int IpcPollState(void* state, int* flags, void (*reg)(void*, int, short), void* waiter);

// Kept for callers of the old access-grant step: nothing is granted to
// anyone, both report success.
int SetProcAllow();
int SetLowIntegrity(int handle, int object_type);

} // namespace vyx
