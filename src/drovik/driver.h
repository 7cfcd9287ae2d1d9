#pragma once
// The client as a driver of the SQL layer: connections, statements and rows behind the
// platform/sql interfaces, registered as "opengauss" and "mogdb".
#include <memory>

#include "drovik/connect.h"
#include "platform/sql/driver.h"

namespace drovik {

// Registers the driver; calling it again changes nothing.
void Register();

// The SQL layer's connector over a client connector.
std::shared_ptr<vorn::platform::sql::Connector> SQLConnector(Connector connector);

// A connection as the SQL layer uses it.
std::unique_ptr<vorn::platform::sql::DriverConn> SQLConn(std::unique_ptr<conn> cn);

}  // namespace drovik
