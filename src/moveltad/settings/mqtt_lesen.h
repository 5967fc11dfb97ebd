// The keys of the MQTT door's part: the broker, its password, the line's
// id and the topics' prefixes. wert is null when a key was not given.
#pragma once

#include "moveltad/settings/einstellungen.h"

#include <string>

bool MQTT_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);
bool MQTT_PASSWORT_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);
// Given, or made of the host's and the device's names (so after --device).
bool ID_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);
// --mqtt-prefix or --discovery-prefix into praefix, which must be topic
// levels (the default too).
bool PRAEFIX_SETZEN(const char *name, const std::string *wert, std::string &praefix,
                    std::string &grund);
