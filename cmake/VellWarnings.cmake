# One place for the warning flags every target of the project gets.
add_library(vell_warnings INTERFACE)
add_library(vell::warnings ALIAS vell_warnings)
target_compile_options(vell_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                       -Wno-sign-conversion $<$<BOOL:${VELL_WERROR}>:-Werror>)
