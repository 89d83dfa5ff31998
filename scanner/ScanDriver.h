#pragma once

#include "scanner/LibraryContext.h"

class XStrList;

// One scan of the library: the pending changes taken over at its start
// become walks of whole roots or of changed folders, the rows of files that
// have gone are removed, the queues are written, and a scan that changed the
// library ends with the album track counts recounted and LibraryUpdateID
// raised, which tells the server child to reload.
//
// Rows go only where the scan really looked: a root that is missing, that
// cannot be listed, or that lists nothing while the database holds tracks of
// it (a disk not mounted looks just like that) loses none of its rows, and
// neither does a folder that cannot be listed or is a mount point listing
// nothing. Such roots and folders are logged and shown to the user
// ("userwarning.txt") until a scan finds them again.
//
// Every call of a scan on the music folders is waited for only up to a limit
// (ShareCalls): a root whose look-up or walk did not answer in time, or some
// of whose new or changed files were not read because their share did not
// answer, loses none of its rows either; its changes are held back
// (LibraryContext::deferredChanges) until the call that did not answer has
// ended, and the scan goes on with the other roots at once. A root's calls,
// its first look-up and listing included, count against the share its real
// path lies on (found one mount at a time, so that a root that is a link
// into a share counts against that share, not against the disk the link
// lies on): once one of them has run out, every other root of that share is
// held back with it at once, without a call of its own.

// Runs one scan on the scan thread. Throws KT::user_abort when the scan is to
// stop: nothing written is lost, and the next scan writes what was left,
// recounts and raises LibraryUpdateID.
void ScanLibrary(LibraryContext& context);

// Fills existingTracks with the rows of the roots that have pending changes
// in snapshot, none of them marked seen.
void LoadExistingTracks(LibraryContext& context, const PendingChanges& snapshot);

// Once per process: removes every track of a root that "MediaFoldersWatch.txt"
// no longer lists.
void RemoveDroppedRoots(LibraryContext& context, const XStrList& roots);

// Shows "Library Contains <n> Tracks, <m> Albums" (albums with tracks only);
// 0 and 0 when there is no database.
void LogLibraryStatistics(LibraryContext& context);
