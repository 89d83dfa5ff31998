#pragma once

// The service descriptions (SCPD) that the media server device serves: only
// the actions, arguments and state variables the device answers.

extern const char* const kContentDirectoryScpd;
extern const char* const kConnectionManagerScpd;
extern const char* const kMediaReceiverRegistrarScpd;
