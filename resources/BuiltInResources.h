#pragma once

#include <cstdint>
#include <span>

// Files built into the server program from resources/.

// "logo.png": the web site's logo, the source of the device icons and the
// default album art (drawn by resources/make-logo.sh).
std::span<const std::uint8_t> BuiltInLogoPng();
// "tundo.css" and "tundo.js": the web configuration site's style sheet and
// script.
std::span<const std::uint8_t> BuiltInTundoCss();
std::span<const std::uint8_t> BuiltInTundoJs();
