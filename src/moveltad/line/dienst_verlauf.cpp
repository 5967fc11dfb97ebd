// The line's thread records every change where the card's answer becomes
// the card's state: a set with what caused it, a state read that differs
// as found.
#include "moveltad/line/dienst.h"

#include <fcntl.h>
#include <unistd.h>

void linien_dienst::aufzeichnen(const karten_stand &alt, karten_stand &neu,
                                const std::vector<anstoss> &wer) {
    neu.aenderungen.clear();
    aenderung a;
    a.karte = neu.karte;
    a.vorher_bekannt = alt.bekannt;
    a.vorher = alt.relais;
    a.nachher = neu.relais;
    const unsigned char geaendert =
        alt.bekannt ? static_cast<unsigned char>(alt.relais ^ neu.relais) : 0xff;
    if (wer.empty()) {
        if (geaendert != 0) {
            a.relais = geaendert;
            neu.aenderungen.push_back(verlauf_.aufnehmen(a));
        }
        return;
    }
    for (const anstoss &x : wer) {
        // A lent frame sets the whole card: what it changed is what it did.
        a.relais = x.wer->art == ausloeser_art::lent ? geaendert : x.relais;
        if (a.relais == 0 && x.wer->art != ausloeser_art::lent) {
            continue; // a put-back that yielded
        }
        a.wer = *x.wer;
        neu.aenderungen.push_back(verlauf_.aufnehmen(a));
    }
}

ausloeser ZURUECK_AUSLOESER(const ausloeser &start) {
    ausloeser w;
    w.wegen = start.anfrage;
    if (start.art == ausloeser_art::cover) {
        w.art = ausloeser_art::cover;
        w.rollo = start.rollo;
        w.schritt = "end";
    } else {
        w.art = ausloeser_art::hold;
    }
    return w;
}

ausloeser ROLLO_AUSLOESER(const std::string &name, const char *schritt, const ausloeser &von) {
    ausloeser w = von;
    w.art = ausloeser_art::cover;
    w.rollo = name;
    w.schritt = schritt;
    return w;
}

ausloeser LEIH_AUSLOESER(long uid, long pid) {
    ausloeser w;
    w.art = ausloeser_art::lent;
    w.uid = uid;
    w.pid = pid;
    // The command line as the kernel keeps it: its arguments apart by NULs.
    const std::string datei = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = open(datei.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return w;
    }
    char puffer[512];
    const ssize_t n = read(fd, puffer, sizeof puffer);
    if (close(fd) == 0 && n > 0) {
        std::string befehl(puffer, static_cast<std::size_t>(n));
        while (!befehl.empty() && befehl.back() == '\0') {
            befehl.pop_back();
        }
        for (char &c : befehl) {
            c = c == '\0' ? ' ' : c;
        }
        w.befehl = befehl;
    }
    return w;
}
