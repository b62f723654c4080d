// Undoing a new install the user abandoned: the product's uninstaller with the cancel options.
#pragma once

void Uninstall();
