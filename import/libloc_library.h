#pragma once

#include "failure.h"

extern "C" {
#include <libloc/country.h>
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include <cstdarg>

// libloc's functions, loaded on the first use of a location database (with libcrypto, which
// libloc needs): by the importer, and by the update's check of a database's signature.
struct Loc
{
    decltype(&loc_new) newContext = nullptr;
    decltype(&loc_unref) unrefContext = nullptr;
    decltype(&loc_set_log_fn) setLogFunction = nullptr;
    decltype(&loc_database_new) newDatabase = nullptr;
    decltype(&loc_database_unref) unrefDatabase = nullptr;
    decltype(&loc_database_get_vendor) vendor = nullptr;
    decltype(&loc_database_get_license) licence = nullptr;
    decltype(&loc_database_get_country) country = nullptr;
    decltype(&loc_database_verify) verify = nullptr;
    decltype(&loc_database_created_at) createdAt = nullptr;
    decltype(&loc_database_enumerator_new) newEnumerator = nullptr;
    decltype(&loc_database_enumerator_unref) unrefEnumerator = nullptr;
    decltype(&loc_database_enumerator_next_network) nextNetwork = nullptr;
    decltype(&loc_network_get_first_address) firstAddress = nullptr;
    decltype(&loc_network_get_last_address) lastAddress = nullptr;
    decltype(&loc_network_get_country_code) countryCode = nullptr;
    decltype(&loc_network_unref) unrefNetwork = nullptr;
    decltype(&loc_country_get_name) countryName = nullptr;
    decltype(&loc_country_unref) unrefCountry = nullptr;
    Status loaded = Done {}; // or why it cannot be loaded
};

const Loc &loc();

// A log function for libloc's context: its messages would go to stderr, and its return values
// say enough.
void quietLoc(loc_ctx *, int, const char *, int, const char *, const char *, va_list);
