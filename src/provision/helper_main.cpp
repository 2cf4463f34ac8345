// brantle-provision: privileged provisioning helper, run as root through
// `sudo -n` by the server account. Usage: brantle-provision COMMAND ARGS...
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "provision/helper.hpp"

int main(int argc, char** argv) {
    using namespace bw::provision::helper;
    if (argc < 2) {
        std::cerr << "Uso: brantle-provision COMANDO ARGUMENTOS...\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "brantle-provision debe ejecutarse como root (a traves de sudo).\n";
        return 1;
    }
    ::umask(022);
    Config cfg;
    try {
        cfg = load_config();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    Args args(argv + 2, argv + argc);
    return dispatch(argv[1], args, cfg);
}
