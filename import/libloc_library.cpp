#include "libloc_library.h"

#include "shared_library.h"

const Loc &loc()
{
    static const Loc loaded = [] {
        static SharedLibrary library("libloc.so.1");
        Loc f;
        library.bind(f.newContext, "loc_new");
        library.bind(f.unrefContext, "loc_unref");
        library.bind(f.setLogFunction, "loc_set_log_fn");
        library.bind(f.newDatabase, "loc_database_new");
        library.bind(f.unrefDatabase, "loc_database_unref");
        library.bind(f.vendor, "loc_database_get_vendor");
        library.bind(f.licence, "loc_database_get_license");
        library.bind(f.country, "loc_database_get_country");
        library.bind(f.verify, "loc_database_verify");
        library.bind(f.createdAt, "loc_database_created_at");
        library.bind(f.newEnumerator, "loc_database_enumerator_new");
        library.bind(f.unrefEnumerator, "loc_database_enumerator_unref");
        library.bind(f.nextNetwork, "loc_database_enumerator_next_network");
        library.bind(f.firstAddress, "loc_network_get_first_address");
        library.bind(f.lastAddress, "loc_network_get_last_address");
        library.bind(f.countryCode, "loc_network_get_country_code");
        library.bind(f.unrefNetwork, "loc_network_unref");
        library.bind(f.countryName, "loc_country_get_name");
        library.bind(f.unrefCountry, "loc_country_unref");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

void quietLoc(loc_ctx *, int, const char *, int, const char *, const char *, va_list)
{ }
