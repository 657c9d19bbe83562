/*
 * Loads each library flavour at run time and looks its symbols up by name, so a missing export
 * fails a lookup instead of the link. One test body runs once for each path. It closes the library
 * last, because the looked-up function and data are used through pointers into it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

// Both deliverables export the toolkit's C entry points, its label and its exported data, and
// keep internals hidden.
class LibraryExports : public ::testing::TestWithParam<const char*> {};

TEST_P(LibraryExports, EntryPointsAndDataAreVisible) {
    // RTLD_NOW binds undefined functions during the load, so one that cannot be resolved fails
    // here and not at its first call.
    void* lib = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* sym : {"zelk_initialize", "zelk_cleanup", "zelk_checked_initialize", "zelk_abort_on_err", "zelk_label",
                            "_ZN3QUV14g_currloglevelE", "_ZN3QUV15g_logDebugFlagsE", "_ZN3QUV15_deb_categoriesE",
                            "_ZN3QUV10_loglevelsE", "_ZN3QUV6Logger5closeEv", "_ZN3QUV18zelk_global_lock_rE",
                            "zelk_shutdown_postoffice", "_ZN3QUV10PostOffice11listen_portE",
                            "_ZN3QUV10PostOffice15listen_mcast_ipE"}) {
        EXPECT_NE(dlsym(lib, sym), nullptr) << sym;
    }
    typedef int (*init_fn)();
    init_fn init = reinterpret_cast<init_fn>(dlsym(lib, "zelk_initialize"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init(), 0);
    // dlsym gives the address of the variable, hence the extra pointer level before the text.
    const char* const* label = static_cast<const char* const*>(dlsym(lib, "zelk_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(std::string(*label).rfind("@(#) release zelk library version 1.1.1 Build 1 built ", 0), 0u);
    dlclose(lib);
}

INSTANTIATE_TEST_SUITE_P(Flavours, LibraryExports, ::testing::Values(ZELK_RELEASE_LIB_PATH, ZELK_DEBUG_LIB_PATH));
