// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the client stand-in's tests.
#pragma once

#include "test_files.h"

namespace clientsim_test {

using testfiles::exists;
using testfiles::slurp;
using testfiles::spit;

// A fresh scratch directory, removed with its contents.
struct TempDir : testfiles::TempDir {
    TempDir() : testfiles::TempDir("client-sim") {}
};

}  // namespace clientsim_test
