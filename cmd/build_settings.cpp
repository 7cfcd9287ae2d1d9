// The build settings the program reports and hands to the workbench. They are alone in this
// translation unit, so a program built with other settings compiles only this file again and
// relinks the rest.
#include "host/host.h"

namespace vorn::host {

const std::string_view Version = VORN_VERSION;
const std::string_view ManifestURL = VORN_MANIFEST_URL;
const std::string_view UpdatePublicKey = VORN_UPDATE_PUBLIC_KEY;

}  // namespace vorn::host
