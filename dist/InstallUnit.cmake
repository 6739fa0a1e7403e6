# Install-time part of `cmake --install`: writes the systemd unit for the
# prefix of this install and installs it. The caller sets TAZ_BINDIR and
# TAZ_UNIT_DIR (relative to the prefix, or absolute), TAZ_UNIT_TEMPLATE and
# TAZ_UNIT_STAGE (a folder of the build tree).

function(taz_under_prefix out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

taz_under_prefix(taz_bin_dir "${TAZ_BINDIR}")
taz_under_prefix(taz_unit_dir "${TAZ_UNIT_DIR}")

# systemd refuses to start a program whose path holds a quote, a backslash or a
# control character, however it is written in the unit: such a prefix installs
# nothing rather than a unit that does not load.
set(taz_refused "'\"\\")
foreach(code RANGE 1 31)
  string(ASCII ${code} taz_char)
  string(APPEND taz_refused "${taz_char}")
endforeach()
string(ASCII 127 taz_char)
string(APPEND taz_refused "${taz_char}")
if("${taz_bin_dir}/tazclient" MATCHES "[${taz_refused}]")
  message(FATAL_ERROR "systemd cannot start ${taz_bin_dir}/tazclient: its path holds a quote, a backslash or a "
                      "control character. Install under another prefix.")
endif()
# systemd reads '%' as a specifier and splits the command line at blanks.
string(REPLACE "%" "%%" TAZ_UNIT_EXEC "${taz_bin_dir}/tazclient")
if(TAZ_UNIT_EXEC MATCHES " ")
  set(TAZ_UNIT_EXEC "\"${TAZ_UNIT_EXEC}\"")
endif()

# One staging folder per destination: two installs of one tree do not share a file.
string(MD5 taz_stage_key "$ENV{DESTDIR}|${taz_unit_dir}|${TAZ_UNIT_EXEC}")
set(taz_staged "${TAZ_UNIT_STAGE}/${taz_stage_key}/tazclient.service")
configure_file("${TAZ_UNIT_TEMPLATE}" "${taz_staged}" @ONLY)
file(INSTALL DESTINATION "${taz_unit_dir}" TYPE FILE FILES "${taz_staged}")
