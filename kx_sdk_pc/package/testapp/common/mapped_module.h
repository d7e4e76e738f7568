// Makes the program's exported functions usable in a process that mapped the
// executable with LoadLibraryW.
//
// The system loader prepares an executable only as the main image of its own
// process: mapped as a module elsewhere (Wine, for one), it may stay at a
// base other than the one it was linked for without its base relocations
// applied, and with its import table unbound. Every exported function calls
// PrepareMappedModule first; the first call applies what the loader left out
// (once per process, safe from several threads), later calls cost one load.
// In the program's own process there is nothing to apply.
#pragma once

// False when the module could not be prepared (a system library or routine it
// imports is missing); the export must then fail without calling anything.
bool PrepareMappedModule();
