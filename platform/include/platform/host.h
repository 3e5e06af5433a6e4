// Host name and output flush helpers.
//
// getcompname fills a text field with the name of this host, blank-padded,
// or with "error" when the name cannot be had or does not fit together with
// its terminating NUL. fbuff hands what C stdio buffers to the operating
// system (the record channels above this layer flush themselves:
// records::flush_all). Nothing here prints.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Fills the first `complen` characters of `compname` (never more than its
// size) with the host name followed by blanks, or "error" and blanks.
void getcompname(std::span<char> compname, std::int32_t complen);

// Flushes every C stdio output stream of the process.
void fbuff();

}  // namespace platform
