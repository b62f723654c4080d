#include "analytics_sdk/report/sdk_device_id.h"

#include "libs/device_id/device_id_core.h"

namespace Vintor {

std::array<uint8_t, 16> ComposeSdkDeviceId() {
  // The shared algorithm with the SDK's own id-file folder (Morvane\vintor) and guard.
  base::device_id::Settings settings;
  settings.folder_name = L"vintor";
  settings.guard_name = "Local\\.ZKGuid";
  return base::device_id::ComposeDeviceId(settings).id;
}

}  // namespace Vintor
