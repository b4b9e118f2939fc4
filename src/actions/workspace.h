// "Create Workspace…": asks the local relay client for a one-time workspace code.
#pragma once

#include "app/app.h"

namespace nestora {

// The workspace-creation task. Every outcome ends in a dialog.
void create_workspace(const App& app);

}  // namespace nestora
