// What start-up does with the window kit: the skin archive, and the dialog a second installer
// shows while another one is installing.
#pragma once

#include <string>

// Starts the window kit on this thread, which becomes the UI thread; where no display is there
// (SDL would fall back to a driver that shows nothing without being asked to) it stays off and
// the reason is logged.
void StartWindowKit();

// Gives the skin archive (resource ZIPRES 102) to the window kit, which copies it; nothing when
// the resource is missing, empty or not an archive. Once per process, from any thread: a second
// caller waits for the first (start-up unpacks it beside its first steps, and then again asks
// for it where the kit needs it).
void PrepareWindowKit();

// The existing-install dialog (no parent, card "existing_install_card" from "none_card";
// `sdk_product` "Quillbay" speaks of the engine), then the other installer's window, when there
// is one, shown and brought to the front. Starts the window kit for the dialog when nobody did
// and stops it again; without a display the dialog is skipped (logged).
void ShowExistingInstallDialog(const std::string& sdk_product);
