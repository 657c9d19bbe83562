#ifndef ZELK_PRIVATE_CLIENT_VERSION_H
#define ZELK_PRIVATE_CLIENT_VERSION_H

// The client version and platform that a consumer accepts at connect. The facades that connect
// on the application's behalf pass these, so they can never be refused for the version.

namespace QUV {

constexpr char kClientVersion[] = "2.5";
constexpr char kClientPlatform[] = "gcc4_x86_linux64";

}  // namespace QUV

#endif
