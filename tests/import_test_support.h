#pragma once

#include "test_files.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ImportOptions;

// Addresses as two 64-bit halves, read with inet_pton: the tests' own reading of the output.
using Number = std::pair<unsigned long long, unsigned long long>;
using Intervals = std::vector<std::pair<Number, Number>>;

// "4:1.2.3.4" or "6:2001:db8::" as a number; fails the test on a bad address.
Number number(const std::string &familyAndAddress);
// Each country's addresses (key "CC/4" or "CC/6") as sorted, joined intervals, read from the
// lines of an address file with plain string searches.
std::map<std::string, Intervals> countrySets(const std::string &addressFile);
// Joins touching and overlapping intervals.
Intervals joined(Intervals intervals);
// One interval per "FIRST-LAST" written as "4:a.b.c.d-4:e.f.g.h".
Intervals intervals(const std::vector<std::string> &ranges);

std::string fileText(const std::filesystem::path &path);

// Runs runImport with err and out captured.
struct ImportRun
{
    int status = -1;
    std::string out;
    std::string err;
};
ImportRun runImportCaptured(const ImportOptions &options);
