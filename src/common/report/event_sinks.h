// Routes the events of the lower layers (foundation, web client) into the reporting facade.
#pragma once

namespace cobblet_report {

// Installs the facade as the event sink of the foundation library and of the web client.
// Error events ("qv_error") get the common event parameters on the way.
void InstallEventSinks();

}  // namespace cobblet_report
