// Routes the events of the lower layers (foundation, web client) into the reporting facade.
#pragma once

// Installs the facade as the event sink of the lower layers (the foundation library, the web
// client, the backend requests). Error events ("qv_error") get the common event parameters on
// the way.
void InstallEventSinks();
