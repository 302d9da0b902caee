# Run by `cmake --install`: writes the systemd unit and the desktop entry
# for the prefix of this installation and installs them (DESTDIR is honoured
# by file(INSTALL); the paths inside the files are without it).

function(qel_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

qel_under_prefix(bindir "${QEL_INSTALL_BINDIR}")
qel_under_prefix(unitdir "${QEL_INSTALL_UNIT_DIR}")
qel_under_prefix(datadir "${QEL_INSTALL_DATADIR}")
foreach(program qel-client QEL)
  # The same refusal as install-service's: systemd 252 runs no such path.
  if("${bindir}/${program}" MATCHES "[\\\\\"'\n\r\t]")
    message(FATAL_ERROR "${bindir}/${program} holds a backslash, a quote or a control character; "
                        "choose a plain prefix")
  endif()
endforeach()

# The unit as install-service writes it, its ExecStart word for this path:
# quoted, with "%" doubled (a specifier otherwise).
file(READ "${QEL_SOURCE_DIR}/packaging/qel-client.service" unit)
string(REPLACE "%" "%%" word "${bindir}/qel-client")
string(REPLACE "ExecStart=\"/usr/bin/qel-client\"" "ExecStart=\"${word}\"" unit "${unit}")
file(WRITE "${QEL_STAGING_DIR}/qel-client.service" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${QEL_STAGING_DIR}/qel-client.service")

# The desktop entry: Exec quoted, "%" doubled (a field code otherwise);
# "$" and "`" need escaping inside the quotes, and each escape's backslash
# once more for the value's own escapes.
file(READ "${QEL_SOURCE_DIR}/packaging/lumivex.desktop" entry)
set(exec "${bindir}/QEL")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "$" "\\\\$" exec "${exec}")
string(REPLACE "`" "\\\\`" exec "${exec}")
string(REPLACE "Exec=QEL" "Exec=\"${exec}\"" entry "${entry}")
file(WRITE "${QEL_STAGING_DIR}/lumivex.desktop" "${entry}")
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${QEL_STAGING_DIR}/lumivex.desktop")
