#pragma once
// The self-test's page of the app's own origin ("/selftest.html" and its
// script), served only while the editor runs its self-test. The script calls
// every granted area through window.__tavik.invoke in phases the native
// self-test steps through, and returns lines "name value" to print.
#include <string_view>

namespace tavik::shell {

inline constexpr std::string_view kSelftestPage = "/selftest.html";
inline constexpr std::string_view kSelftestScript = "/selftest.js";
std::string_view selftest_html();
std::string_view selftest_js();

}  // namespace tavik::shell
