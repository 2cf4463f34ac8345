// File helpers shared by the provisioning tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace provision_test {

// Reads a whole file into a string and writes one back, both in binary mode so the bytes pass
// through unchanged.
inline std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates any missing parent directories first, so a test can write straight into a new nested
// path.
inline void write(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

}  // namespace provision_test
