// A change told: to the journal with its fields when the service runs
// under it, else as one line on standard error in the same words.
#include "moveltad/line/verlauf.h"

#include "moveltad/common/text.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

bool STDERR_IST_JOURNAL() {
    // systemd sets it to the device and inode of the stream it gave; a
    // child whose stderr went elsewhere inherits the variable, not the stream.
    static const bool ist = [] {
        const char *strom = std::getenv("JOURNAL_STREAM");
        unsigned long long geraet = 0;
        unsigned long long knoten = 0;
        struct stat st {};
        return strom != nullptr && std::sscanf(strom, "%llu:%llu", &geraet, &knoten) == 2 &&
               fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == geraet &&
               static_cast<unsigned long long>(st.st_ino) == knoten;
    }();
    return ist;
}

void AENDERUNG_MELDEN(const aenderung &a) {
    if (!STDERR_IST_JOURNAL()) {
        LOG(AENDERUNG_WORTE(a));
        return;
    }
    std::vector<std::string> felder = AENDERUNG_FELDER(a);
    std::vector<iovec> teile;
    teile.reserve(felder.size());
    for (std::string &f : felder) {
        teile.push_back({f.data(), f.size()});
    }
    const int r = sd_journal_sendv(teile.data(), static_cast<int>(teile.size()));
    if (r < 0) {
        // The journal refused it: the words at least.
        LOG(AENDERUNG_WORTE(a));
    }
}
