// ser2net on 127.0.0.1 in front of the virtual chain, for the tests and the
// benchmark: a Telnet/RFC 2217 accepter and a raw TCP one on one device.
#pragma once

#include <string>
#include <sys/types.h>

extern const char *const ser2net_bin;

bool has_ser2net();

// A port that nothing listens on at the moment.
int free_port();

// A connection to 127.0.0.1:port, or -1.
int connect_to(int port);

// A socket listening on a free port of 127.0.0.1 (its port in port), or -1.
int listen_on_free_port(int &port);

// How ser2net is configured: as people leave it (only the accepter and
// connector lines), with tcp(nodelay) only, or as docs/network.md shows.
enum class ser2net_config { defaults, nodelay, readme };

// ser2net serving one chain on two ports; stopped by its owner on every path.
class ser2net_server {
  public:
    // Ports of 0 are chosen free.
    explicit ser2net_server(const std::string &device, ser2net_config kind = ser2net_config::readme,
                            int telnet = 0, int raw = 0);
    ~ser2net_server();
    ser2net_server(const ser2net_server &) = delete;
    ser2net_server &operator=(const ser2net_server &) = delete;

    void stop();
    std::string rfc2217() const;
    std::string raw() const;

  private:
    std::string dir_;
    pid_t pid_ = -1;

  public:
    const int telnet_port;
    const int raw_port;
};

// socat serving one chain on a raw port, started with the line docs/network.md
// gives (its device and port replaced, bound to 127.0.0.1).
class socat_server {
  public:
    socat_server(const std::string &page, const std::string &device);
    ~socat_server();
    socat_server(const socat_server &) = delete;
    socat_server &operator=(const socat_server &) = delete;

    // Whether socat is installed.
    static bool available();
    std::string raw() const;

    const int port;
    // The page's line as it was found; empty if it has none.
    std::string command;

  private:
    pid_t pid_ = -1;
};
