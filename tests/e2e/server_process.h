// Transitional: the process fixtures moved to testutil/. Removed once every
// suite includes those directly.
#pragma once

#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace e2e {

using ServerProcess = test::Process;
using test::AddToCache;
using test::BinaryPath;
using test::Md5Hex;

}  // namespace e2e
}  // namespace vantor
