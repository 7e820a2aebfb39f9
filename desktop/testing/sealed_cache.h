#pragma once
// Test support (included by *_test.cpp only): the fixture of tests that read an installation's
// settings through the credential cache: a root, and a cache whose sealing key lives in a folder
// of its own.

#include "platform/fs/host_system.h"
#include "stack/credential_cache.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

namespace zephlin::testing {

class SealedCacheTest : public ::testing::Test {
protected:
    stack::CredentialCacheOptions options() const {
        stack::CredentialCacheOptions o;
        o.host = fs::HostSystem::linux;
        o.key_file_for_testing = key_dir_ / "seal.key";
        return o;
    }
    TempDir root_;
    TempDir key_dir_;
    stack::CredentialCache cache_{options()};
};

}  // namespace zephlin::testing
