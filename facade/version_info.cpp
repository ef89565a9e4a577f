// Version-information text blocks: each line starts with the what-marker "@(#)"
// so that what(1) and strings(1) can list them from the binary.
#include "export.h"

namespace {

constexpr char kLegacyStubInfo[] =
    "@(#)FileDescription: pylzyns legacy crypto module stub\n"
    "@(#)FileVersion: 8.6.0.0\n"
    "@(#)ProductName: pylzyns\n"
    "@(#)Build: module generation 084\n"
    "@(#)BuildDate: Dec 22 2026\n"
    "@(#)SourceControl: stub/module_stub.cpp\n";

constexpr char kNewStubInfo[] =
    "@(#)FileDescription: pylzyns crypto module stub\n"
    "@(#)FileVersion: 8.7.22.0\n"
    "@(#)ProductName: pylzyns\n"
    "@(#)Build: module generation 085\n";

}  // namespace

// The library's block; the array is zero-padded to its 615 bytes.
ZYN_API const char pylzyns_SCCSInfo[615] =
    "@(#)CompanyName: The pylzyns developers\n"
    "@(#)LegalTrademarks: pylzyns is a trademark of its developers\n"
    "@(#)FileDescription: libpyl8zyns_64 - cryptography through one stable C interface\n"
    "@(#)FileVersion: 8.7.22.0\n"
    "@(#)LegalCopyright: Copyright the pylzyns developers. All rights reserved.\n"
    "@(#)LegalNotice: This library loads a separately shipped crypto module at run time;\n"
    "@(#)LegalNotice: its use is subject to the terms that come with that module.\n"
    "@(#)ProductName: pylzyns\n"
    "@(#)ProductVersion: 8.7.22.0\n";
ZYN_API const char *const pylzyns_Crypto_VersionInfo[3] = {kLegacyStubInfo, kNewStubInfo, nullptr};
