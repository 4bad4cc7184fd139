#pragma once
// The configuration's log lines; dropped while no logger exists.

#include <string>

void logConfigError(const std::string& text);
void logConfigInfo(const std::string& text);
