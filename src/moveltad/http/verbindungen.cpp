#include "moveltad/http/verbindungen.h"

#include "moveltad/http/adresse.h"

#include <cerrno>
#include <microhttpd.h>
#include <vector>

verbindungs_waechter::verbindungs_waechter() : faden_([this] { wachen(); }) {}

verbindungs_waechter::~verbindungs_waechter() {
    beenden();
}

bool verbindungs_waechter::annehmen(const struct sockaddr *a) {
    if (ADRESSE_LOKAL(a)) {
        return true;
    }
    std::lock_guard<std::mutex> wache(m_);
    auto it = je_adresse_.find(ADRESSE_TEXT(a));
    return it == je_adresse_.end() || it->second < JE_ADRESSE;
}

void verbindungs_waechter::begonnen(MHD_Connection *c) {
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo *a = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    verbindung v{fd != nullptr ? fd->connect_fd : -1, ADRESSE_TEXT(c),
                 a != nullptr && ADRESSE_LOKAL(a->client_addr), false,
                 std::chrono::steady_clock::now()};
    std::lock_guard<std::mutex> wache(m_);
    // The server's threads each ask annehmen() before they count here: two
    // may both have been let in for the last place. The later one is shut
    // at once, and the server closes it.
    if (!v.lokal && ++je_adresse_[v.adresse] > JE_ADRESSE && v.fd >= 0 &&
        shutdown(v.fd, SHUT_RDWR) == 0) {
        v.fd = -1;
    }
    verbindungen_[c] = v;
}

void verbindungs_waechter::geschlossen(MHD_Connection *c) {
    std::lock_guard<std::mutex> wache(m_);
    auto it = verbindungen_.find(c);
    if (it == verbindungen_.end()) {
        return;
    }
    if (!it->second.lokal) {
        auto zahl = je_adresse_.find(it->second.adresse);
        if (zahl != je_adresse_.end() && --zahl->second == 0) {
            je_adresse_.erase(zahl);
        }
    }
    verbindungen_.erase(it);
}

void verbindungs_waechter::kopf_da(MHD_Connection *c) {
    std::lock_guard<std::mutex> wache(m_);
    auto it = verbindungen_.find(c);
    if (it != verbindungen_.end()) {
        it->second.kopf = true;
    }
}

void verbindungs_waechter::anfrage_fertig(MHD_Connection *c) {
    std::lock_guard<std::mutex> wache(m_);
    auto it = verbindungen_.find(c);
    if (it != verbindungen_.end()) {
        it->second.kopf = false;
        it->second.seit = std::chrono::steady_clock::now();
    }
}

void verbindungs_waechter::wachen() {
    std::unique_lock<std::mutex> wache(m_);
    while (!ende_) {
        wecker_.wait_for(wache, std::chrono::milliseconds(500), [this] { return ende_; });
        const auto jetzt = std::chrono::steady_clock::now();
        for (auto &[c, v] : verbindungen_) {
            // The server closes a connection whose reading ends; the entry,
            // and so the descriptor, is still this connection's while the
            // lock is held, as the server tells of a close before it closes.
            if (!v.kopf && v.fd >= 0 && jetzt - v.seit > KOPF_FRIST) {
                // ENOTCONN: the peer has gone already, which ends it too;
                // anything else is tried again on the next round.
                if (shutdown(v.fd, SHUT_RDWR) == 0 || errno == ENOTCONN) {
                    v.fd = -1;
                }
            }
        }
    }
}

void verbindungs_waechter::beenden() {
    {
        std::lock_guard<std::mutex> wache(m_);
        ende_ = true;
    }
    wecker_.notify_all();
    if (faden_.joinable()) {
        faden_.join();
    }
}
