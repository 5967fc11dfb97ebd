# The units and the options file for an install prefix: ExecStart= and the
# paths they read name where that install puts the service and /etc. Used
# at configure time for CMAKE_INSTALL_PREFIX, and again at install time
# when cmake --install --prefix names another.
#   movelta_units(PREFIX SBINDIR SYSTEMD_UNITDIR_USR SOURCE_DIR OUT_DIR)
# sets movelta_unitdir and movelta_etcdir for the install.
function(movelta_units prefix sbindir unitdir_usr source out)
  # For /usr, where the system's systemd wants its units and /etc.
  if(prefix STREQUAL "/usr")
    set(unitdir "${unitdir_usr}")
    set(ETCDIR /etc)
  else()
    set(unitdir "${prefix}/lib/systemd/system")
    set(ETCDIR "${prefix}/etc")
  endif()
  if(IS_ABSOLUTE "${sbindir}")
    set(SBINDIR "${sbindir}")
  else()
    set(SBINDIR "${prefix}/${sbindir}")
  endif()
  foreach(file moveltad.service moveltad@.service moveltad.default)
    configure_file("${source}/packaging/${file}.in" "${out}/${file}" @ONLY)
  endforeach()
  set(movelta_unitdir "${unitdir}" PARENT_SCOPE)
  set(movelta_etcdir "${ETCDIR}" PARENT_SCOPE)
endfunction()
