# SQLite built from its amalgamation (sqlite3.c, sqlite3.h) in
# VELL_SQLITE_AMALGAMATION, for systems without a SQLite package to link
# (the Windows cross-build; ./dev.sh windows fetches the sources). Gives the
# same target as find_package(SQLite3): SQLite::SQLite3.
foreach(file sqlite3.c sqlite3.h)
  if(NOT EXISTS "${VELL_SQLITE_AMALGAMATION}/${file}")
    message(FATAL_ERROR "VELL_SQLITE_AMALGAMATION=${VELL_SQLITE_AMALGAMATION} holds no ${file}")
  endif()
endforeach()
add_library(vell_sqlite3 STATIC "${VELL_SQLITE_AMALGAMATION}/sqlite3.c")
target_include_directories(vell_sqlite3 SYSTEM PUBLIC "${VELL_SQLITE_AMALGAMATION}")
# Threads on; extensions are never loaded.
target_compile_definitions(vell_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
set_target_properties(vell_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(NOT WIN32)
  target_link_libraries(vell_sqlite3 PUBLIC Threads::Threads m)
endif()
add_library(SQLite::SQLite3 ALIAS vell_sqlite3)
set(SQLite3_INCLUDE_DIRS "${VELL_SQLITE_AMALGAMATION}")
