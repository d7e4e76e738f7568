// Finding modules and their exports in this process without calling anything
// that a module's imports would provide: for code that runs before the module
// it belongs to is bound (mapped_module.h). Windows only.
#pragma once

#include <windows.h>

// A module already in the process, by its base name ("KERNEL32.dll";
// compared ignoring ASCII case, ".dll" included), from the loader's list.
BYTE* FindLoadedModule(const char* baseName);

// An export of `module` that its export directory resolves to code or data
// in the module itself; null when it is missing or forwarded elsewhere.
void* FindDirectExport(const BYTE* module, const char* name);

// The loader's own resolver of exports (ntdll's): the one GetProcAddress
// uses, which follows forwarders to other modules, loads a forwarder's target
// when needed and maps API-set names ("api-ms-win-...") to the modules that
// implement them. ntdll forwards none of its own exports, so it is found by a
// direct look-up. Null when it cannot be found.
using ExportResolver = LONG(NTAPI*)(HMODULE module, void* name, ULONG ordinal, void** address);
ExportResolver FindExportResolver();

// An export of `module` by name, as the loader resolves it; null when it
// cannot.
void* ResolveExport(ExportResolver resolver, HMODULE module, const char* name);
