# Install rules in the GNU install directories, the man pages and shell completions made from the
# built program at build time, and the two Debian packages:
#
#   zrv-mcp           the server, its man pages, completions, systemd unit and /etc/default file
#   zrv-platform-sim  the platform simulator with its seed, to try zrv-mcp without a platform
#
# `cmake --install BUILD [--prefix P]` installs the components "server" and "sim". The systemd
# unit and its environment file (component "service") name /usr/bin/zrv-mcp and /etc/default, so
# they go only into the package, or by hand with `--component service` for a /usr install.
# `cpack --config BUILD/CPackConfig.cmake -B DIR` writes the packages; their dependencies are
# what dpkg-shlibdeps finds the binaries linked against.

set(ZRV_DEPLOY_SOURCE_DIR ${CMAKE_SOURCE_DIR}/deploy)
set(ZRV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# The man pages come from the programs' own --help (help2man), so they cannot drift from it;
# deploy/man/*.h2m add the sections --help has no room for. `zrv-mcp serve --help` gets a page of
# its own, zrv-mcp-serve(1), through a wrapper that help2man runs like a program.
find_program(ZRV_HELP2MAN help2man)
if(NOT ZRV_HELP2MAN)
  message(STATUS "help2man not found (scripts/install-deps.sh installs it): no man pages")
endif()
file(GENERATE OUTPUT ${ZRV_GENERATED_DIR}/help/zrv-mcp-serve
     CONTENT "#!/bin/sh\nexec '$<TARGET_FILE:zrv-mcp>' serve \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                      WORLD_EXECUTE)

set(ZRV_MAN_PAGES)
function(zrv_man_page page program description)
  set(out ${ZRV_GENERATED_DIR}/man/${page}.1)
  add_custom_command(
    OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZRV_GENERATED_DIR}/man
    COMMAND ${ZRV_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --name=${description}
            --section=1 --include=${ZRV_DEPLOY_SOURCE_DIR}/man/${page}.h2m --output=${out}
            ${program}
    COMMAND gzip -9nf ${out}
    DEPENDS ${ARGN} ${ZRV_DEPLOY_SOURCE_DIR}/man/${page}.h2m
    COMMENT "Man page ${page}(1) from --help"
    VERBATIM)
  set(ZRV_MAN_PAGES ${ZRV_MAN_PAGES} ${out}.gz PARENT_SCOPE)
endfunction()
if(ZRV_HELP2MAN)
  zrv_man_page(zrv-mcp $<TARGET_FILE:zrv-mcp> "MCP server for the Zorvane(R) private cloud"
               zrv-mcp)
  zrv_man_page(zrv-mcp-serve ${ZRV_GENERATED_DIR}/help/zrv-mcp-serve "start the MCP server"
               zrv-mcp)
  zrv_man_page(zrv-platform-sim $<TARGET_FILE:zrv-platform-sim>
               "a simulated Zorvane(R) platform for trying zrv-mcp" zrv-platform-sim)
endif()

# The completion scripts, as `zrv-mcp completion SHELL` writes them.
set(ZRV_COMPLETIONS)
foreach(shell bash zsh fish)
  set(out ${ZRV_GENERATED_DIR}/completion/zrv-mcp.${shell})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -P ${ZRV_DEPLOY_SOURCE_DIR}/debian/capture.cmake --
            $<TARGET_FILE:zrv-mcp> completion ${shell}
    DEPENDS zrv-mcp ${ZRV_DEPLOY_SOURCE_DIR}/debian/capture.cmake
    COMMENT "The ${shell} completion of zrv-mcp"
    VERBATIM)
  list(APPEND ZRV_COMPLETIONS ${out})
endforeach()

# Debian's changelog, compressed as policy wants it.
set(ZRV_CHANGELOG ${ZRV_GENERATED_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${ZRV_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZRV_GENERATED_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${ZRV_DEPLOY_SOURCE_DIR}/debian/changelog
          ${ZRV_GENERATED_DIR}/doc/changelog
  COMMAND gzip -9nf ${ZRV_GENERATED_DIR}/doc/changelog
  DEPENDS ${ZRV_DEPLOY_SOURCE_DIR}/debian/changelog
  VERBATIM)

# Part of the default build, so that an install after a plain build has everything.
add_custom_target(zrv-docs ALL DEPENDS ${ZRV_MAN_PAGES} ${ZRV_COMPLETIONS} ${ZRV_CHANGELOG})

# --- install rules ---
install(TARGETS zrv-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${ZRV_GENERATED_DIR}/completion/zrv-mcp.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zrv-mcp
        COMPONENT server)
install(FILES ${ZRV_GENERATED_DIR}/completion/zrv-mcp.zsh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _zrv-mcp
        COMPONENT server)
install(FILES ${ZRV_GENERATED_DIR}/completion/zrv-mcp.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT server)
if(ZRV_HELP2MAN)
  install(FILES ${ZRV_GENERATED_DIR}/man/zrv-mcp.1.gz ${ZRV_GENERATED_DIR}/man/zrv-mcp-serve.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
  install(FILES ${ZRV_GENERATED_DIR}/man/zrv-platform-sim.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
endif()
install(FILES ${ZRV_DEPLOY_SOURCE_DIR}/debian/copyright ${ZRV_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zrv-mcp COMPONENT server)

install(FILES ${ZRV_DEPLOY_SOURCE_DIR}/systemd/zrv-mcp.service DESTINATION /lib/systemd/system
        COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${ZRV_DEPLOY_SOURCE_DIR}/systemd/zrv-mcp.default DESTINATION /etc/default
        RENAME zrv-mcp COMPONENT service EXCLUDE_FROM_ALL)

install(TARGETS zrv-platform-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(FILES ${CMAKE_SOURCE_DIR}/sim/seed/installation.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zrv-platform-sim COMPONENT sim)
install(FILES ${ZRV_DEPLOY_SOURCE_DIR}/debian/copyright ${ZRV_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zrv-platform-sim COMPONENT sim)

# --- Debian packages ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrv-mcp)
set(CPACK_PACKAGE_VENDOR "zrv-mcp developers")
set(CPACK_PACKAGE_CONTACT "zrv-mcp developers <zrv-mcp@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server service sim)
set(CPACK_COMPONENT_SERVER_GROUP mcp)
set(CPACK_COMPONENT_SERVICE_GROUP mcp)
set(CPACK_COMPONENT_SIM_GROUP sim)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_MCP_PACKAGE_NAME zrv-mcp)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME zrv-platform-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_MCP_DESCRIPTION
    "MCP server for the Zorvane(R) private cloud
zrv-mcp lets an MCP client (an AI assistant) inspect and manage a Zorvane(R)
private-cloud installation through the platform's REST API, over stdio, HTTP
with Server-Sent Events and streamable HTTP. Each HTTP client acts on the
platform with its own credential.

The package holds the program, its man pages and shell completions, and a
hardened systemd unit that reads /etc/default/zrv-mcp; the unit is not
enabled until BASE_URL is set there.")
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "simulated Zorvane(R) platform for trying zrv-mcp
zrv-platform-sim serves the platform's REST API for one simulated
installation (organizations, datacenters, clusters, nodes, instances and
users loaded from a seed), with optional TLS and injected faults, so that
zrv-mcp can be tried and tested without a platform.")
set(CPACK_DEBIAN_MCP_PACKAGE_CONTROL_EXTRA
    ${ZRV_DEPLOY_SOURCE_DIR}/debian/conffiles ${ZRV_DEPLOY_SOURCE_DIR}/debian/postinst
    ${ZRV_DEPLOY_SOURCE_DIR}/debian/prerm ${ZRV_DEPLOY_SOURCE_DIR}/debian/postrm)
include(CPack)
