// Makes the program's exported functions usable in a process that mapped the
// executable with LoadLibraryW.
//
// A process that loads an executable with LoadLibraryW gets it mapped "as if
// with DONT_RESOLVE_DLL_REFERENCES": its import table is not bound (every call
// of a system function through it would jump into nowhere) and, under Wine,
// its base relocations are not applied when it lands elsewhere than the
// address it was linked for (it always does when the client is itself an
// executable at the usual base). The executable's own start-up code does not
// run either.
//
// Every exported function (kx_api_* and kx_sdk_installer_*) calls
// PrepareMappedModule before anything else; the first call applies what the
// loader left out (once per process, safe from several threads), later calls
// cost one load. In the program's own process there is nothing to apply.
#pragma once

// False when the module could not be prepared (a system library or routine it
// imports is missing); the export must then fail without calling anything.
bool PrepareMappedModule();
