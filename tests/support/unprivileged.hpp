#pragma once

#include <functional>
#include <string>

namespace graph::test {

// Runs body in a child process whose permission bits hold: run as root, the
// child first becomes the unprivileged user nobody (uid and gid 65534), so
// a file without write permission refuses it as it would refuse a user. The
// text body returns comes back; "" when the child could not run it.
std::string textAsUnprivileged(const std::function<std::string()>& body);

}  // namespace graph::test
