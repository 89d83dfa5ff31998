#pragma once

// An SQLite VFS that gathers the writes of rollback journals in memory.
//
// SQLite writes each page it first changes in a transaction to the journal as
// three small writes (page number, page, checksum), which a large batch of
// inserts turns into thousands of system calls. This VFS, a layer over the
// system's default one, keeps a journal's appends in a buffer and writes them
// in large pieces. Crash safety stays as SQLite's own: a journal's gathered
// bytes reach the file before any write, truncation or sync of a database file
// of the process, before the journal is read, sized, synced, truncated or
// closed, and before a write that does not simply follow them; a write of the
// journal's header (which ends a transaction in some journal modes by zeroing
// it) is never held back. A process that dies therefore leaves a journal that
// holds every page the database file had overwritten, and none that undoes a
// commit. Syncs are passed on wherever SQLite asks for them; under "PRAGMA
// synchronous = 0" it asks for none, with this VFS or without it. Every other
// file passes straight to the default VFS.

// The VFS's name for sqlite3_open_v2, registered on the first call (never as
// the default). Null when it could not be registered; the default VFS is then
// the one to use.
const char* GatheredJournalVfsName();
