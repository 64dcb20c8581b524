// The settings of `corvane serve`, from a config file and from flags: the one reader of them,
// used at start and whenever the settings are read again.
//
// A config file holds one setting a line, "name = value", with the names of the flags without
// their "--" (data, db, listen, poll-hold, ...); blank lines and lines starting with '#' are
// skipped; a switch takes "true" or "false". Flags given on the command line override the
// file's values. Values are never echoed in errors: a database URL may hold a password.
#pragma once

#include <map>
#include <string>

#include "service/service.h"
#include "util/clock.h"
#include "util/err.h"

namespace service {

// Names (without "--") of the settings that take no value on the command line.
bool IsSwitch(const std::string& name);

// Reads a config file into name -> value.
util::Error ReadConfig(const std::string& path, std::map<std::string, std::string>& out);

// Applies name -> value pairs (names without "--") to s; fails on an unknown name or a value
// that cannot be read, naming the setting.
util::Error ApplySettings(const std::map<std::string, std::string>& values, Settings& s);

// The settings of a config file (empty path: none) overridden by the flags' values.
util::Error LoadSettings(const std::string& configPath,
                         const std::map<std::string, std::string>& flags, Settings& s);

// "25s", "100ms", "6d": a number with ms, s, m, h or d.
bool ParseDuration(const std::string& s, util::Duration& d);
bool ParseUint(const std::string& s, uint64_t& v);

}  // namespace service
