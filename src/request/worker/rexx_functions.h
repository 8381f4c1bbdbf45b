// External functions for filters: the file-system steps that REXX cannot do
// well by itself (what a name leads to, its real path, a folder's entries, a
// private folder). Called by the interpreter on the thread that runs the filter.
//
//   VlFileInfo(name)                 'kind size' of what name leads to, or ''
//   VlRealPath(name)                 the absolute path without links, '.' or '..'; or ''
//   VlFolderList(folder, stem[, order])  entries into stem.1 .. stem.n ('kind size name');
//                                    n, or -1 when the folder cannot be read
//   VlMakeFolder(name)               0 when name is a folder afterwards, -1 otherwise
//   VlFileType(name)                 the MIME type and character set of what name leads
//                                    to, from its content (libmagic), e.g.
//                                    'text/plain; charset=us-ascii'; or ''
//   VlTempFile()                     a new empty file (mode 600) in $TMPDIR or /tmp: its name, or ''
//
// VlFileType keeps what it found per file identity (device, inode, size,
// modification time), so each file's content is read once while it is unchanged.
//
// Kinds: FILE (a regular file), FOLDER, OTHER (a device, a FIFO, a socket), and
// in a listing LINK (a symbolic link, whatever it leads to). Sizes are bytes of
// a file, 0 for anything else. The README's filter section describes each one.
//
// Names are taken whole, with blanks, control characters and bytes of any
// value; no shell is involved and nothing is cut. A name that holds a NUL byte
// cannot name a file: it gets the "nothing there" answer. A call with the wrong
// number of arguments is an error in the filter (REXX error 40).
#pragma once

// Registers the functions for the calling thread. The interpreter keeps function
// registrations per thread (measured: a function registered on one thread is
// unknown to a program run on another), so every thread that runs filters calls
// this before its first run; later calls on the same thread do nothing. Returns
// 0, or the first failed registration's result.
long rexxFunctionsRegister();
