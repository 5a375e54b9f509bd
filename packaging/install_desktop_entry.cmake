# Runs at install time (cmake --install): writes the desktop entry whose Exec starts the program
# where this install puts it, under the prefix given now rather than the one configured.
# Set by the install rule: MURLO_ENTRY_TEMPLATE (the entry with every value but Exec),
# MURLO_ENTRY_FILE (its file name), MURLO_BINDIR and MURLO_DATADIR (relative to the prefix, or
# absolute).
foreach(dir IN ITEMS MURLO_BINDIR MURLO_DATADIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
  cmake_path(NORMAL_PATH ${dir}_FULL)
endforeach()
set(program "${MURLO_BINDIR_FULL}/murlo")

# The Exec value: the path as one argument, quoted as freedesktop desktop entries require
# when it holds a reserved character; '%' is doubled so that no field code is read into it.
# Inside quotes '"', '`', '$' and '\' take a backslash; then, since Exec is a string value, every
# backslash is written twice.
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The program's path holds a control character a desktop entry cannot carry: ${program}")
endif()
set(exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()

set(MURLO_DESKTOP_EXEC "${exec}")
set(entry "$ENV{DESTDIR}${MURLO_DATADIR_FULL}/applications/${MURLO_ENTRY_FILE}")
message(STATUS "Installing: ${entry}")
configure_file("${MURLO_ENTRY_TEMPLATE}" "${entry}" @ONLY)
