// Reading a setting: on Windows from the Win32 environment (what a host sets in its own process
// with SetEnvironmentVariable), as UTF-8; elsewhere from the C library's environment.
#include <string>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "sdk_env.h"

namespace {

const char* const name = "QUILLET_TEST_SDK_ENV";

#if defined(_WIN32)
void set_value(const wchar_t* value)
{
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLET_TEST_SDK_ENV", value));
}
void unset_value()
{
    SetEnvironmentVariableW(L"QUILLET_TEST_SDK_ENV", nullptr);
}
#endif

TEST(SdkEnv, ReadsUnsetEmptyLongAndNonAsciiValues)
{
    std::string value = "left over";
#if defined(_WIN32)
    unset_value();
    EXPECT_FALSE(sdk_env_read(name, &value));
    EXPECT_EQ("", value);
    set_value(L"");
    EXPECT_TRUE(sdk_env_read(name, &value));
    EXPECT_EQ("", value);
    set_value(L"sim-fast");
    EXPECT_TRUE(sdk_env_read(name, &value));
    EXPECT_EQ("sim-fast", value);
    // longer than the first buffer the reader tries
    std::wstring wide_long(1000, L'x');
    set_value(wide_long.c_str());
    EXPECT_TRUE(sdk_env_read(name, &value));
    EXPECT_EQ(std::string(1000, 'x'), value);
    set_value(L"C:\\caf\u00e9\\trace.txt");
    EXPECT_TRUE(sdk_env_read(name, &value));
    EXPECT_EQ("C:\\caf\xc3\xa9\\trace.txt", value);
    unset_value();
#else
    unsetenv(name);
    EXPECT_FALSE(sdk_env_read(name, &value));
    EXPECT_EQ("", value);
    setenv(name, "", 1);
    EXPECT_TRUE(sdk_env_read(name, &value));
    EXPECT_EQ("", value);
    setenv(name, std::string(1000, 'x').c_str(), 1);
    EXPECT_TRUE(sdk_env_read(name, &value));
    EXPECT_EQ(std::string(1000, 'x'), value);
    unsetenv(name);
#endif
}

} // namespace
