#pragma once

class PLT_UPnP;

// The server child's service: builds the media library object and the UPnP
// MediaServer device of the current instance, runs the UPnP engine until
// stopFd becomes readable, then stops the engine and lets the device go
// before the library object. Returns 0 after a normal stop; when the engine
// cannot start it writes the failure to the status file and the debug log and
// returns -1 at once.
int UPnPServiceThread(int stopFd);

// Sets the engine's header texts, sends the kit's error lines to the debug
// log, builds the current instance's device with its identity and adds it to
// the engine.
void CreateMediaServerDevice(PLT_UPnP& engine);
