// nft as the peer of the netfilter tests.
#include "nft-peer.h"

#include "sandbox.h"

namespace vxtest {

// Shells out to nft through run_command() and cuts its JSON listings down with small Python
// scripts to text that a test can compare. Only have_nft() collects the exit status itself; the
// other functions pass no status pointer.
bool have_nft() {
        int status;
        run_command("nft --version >/dev/null 2>&1", &status);
        return status == 0;
}

std::string nft_ruleset() {
        return run_command("nft -j list ruleset | python3 -c '"
                           "import json, sys\n"
                           "for o in json.load(sys.stdin)[\"nftables\"]:\n"
                           "    if \"metainfo\" not in o: print(json.dumps(o, sort_keys=True))'");
}

// The set name reaches the script as sys.argv[1]. A set without elements gives "[]", while a name
// that matches no set or map prints nothing and gives an empty string.
std::string nft_set_elements(const std::string &family, const std::string &table, const std::string &set) {
        std::string out = run_command("nft -j list table " + family + " '" + table +
                                      "' | python3 -c '"
                                      "import json, sys\n"
                                      "for o in json.load(sys.stdin)[\"nftables\"]:\n"
                                      "    for kind in (\"set\", \"map\"):\n"
                                      "        if o.get(kind, {}).get(\"name\") == sys.argv[1]:\n"
                                      "            print(json.dumps(o[kind].get(\"elem\", [])))' '" +
                                      set + "'");
        // print() ends the array with a newline, which would break a comparison with the bare
        // JSON.
        if (!out.empty() && out.back() == '\n')
                out.pop_back();
        return out;
}

void nft(const std::string &args) {
        run_command("nft " + args + " 2>&1");
}

} // namespace vxtest
