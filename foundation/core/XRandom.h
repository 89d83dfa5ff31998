#pragma once

#include <cstdint>

class XStr;

// The process-wide random generator: one MT19937 behind a lock, shared by
// every thread. Seeded once at process start.

// Seeds the generator with the published MT19937 initialisation.
void SeedRandom(uint32_t seed);
// The next raw 32-bit output of the generator.
uint32_t NextRandom32();
// n = 0: the next raw 32-bit output. Otherwise a value in 0..n-1: the output
// r scaled as r / 2^32 * n, truncated toward zero.
uint32_t RandomNumber(uint32_t n);

// 32 upper-case hexadecimal digits of a fresh random GUID, drawn from the
// system's random source (not the generator above, whose sequence a seed
// repeats): the names of child mutexes and of the tag reader's events.
XStr NewGuidText();
