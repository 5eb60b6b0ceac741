// Every target runs in a private home: settings, logs and temporary files go to a folder
// made for the run and removed at its end, never to the user's own.
#pragma once

#include <string>

namespace arvex_fuzz {

// Makes the folder and points HOME, the XDG folders and ARVEX_REGISTRY_DIR into it. Call
// once, from LLVMFuzzerInitialize. Returns the folder.
const std::string& enterSandbox();

// A fresh folder inside the sandbox (for a target's own files).
std::string sandboxFolder(const std::string& name);

}  // namespace arvex_fuzz
