#pragma once

// The server child's service: builds the media library access and the UPnP
// MediaServer device of the current instance and runs the UPnP engine on
// HTTP port 26125 plus the instance number, until stopFd becomes readable.
// Returns 0 after a normal stop; when the start fails it writes the failure
// to the status file and the debug log and returns -1 at once.
//
// Until the device is built, the service holds its HTTP port (so a second
// server on the same port fails as it will then) and serves nothing.
int UPnPServiceThread(int stopFd);
