# The build's layering, proved: for each library, a probe file compiled with that library's
# include root includes a header of a folder the library may not see, and must fail with "No such
# file"; a probe in web, the top library, includes one header of every other folder and must
# build. Each probe is a target outside "all", built by its CTest case (one at a time, as they
# share the build tree). They are quick build checks, labelled "unit".
set(kx_layering_probes
    "foundation|config/config.h"
    "config|service/stream/streamData.h"
    "config|metadata/metadata.h"
    "metadata|config/config.h"
    "service_runner|service/stream/streamData.h"
    "service|protocols/headerLine.h"
    "service|directory/yp1.h"
    "protocols|web/pageParts.h"
    "protocols|directory/yp1.h"
    "directory|protocols/headerLine.h"
    "directory|web/pageParts.h"
    "httpframework|config/config.h")

set(kx_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/layering)

# The probe target layering_<name> and its test layering.<name>.
function(kx_layering_probe name library source_text)
    set(source ${kx_probe_dir}/${name}.cpp)
    file(WRITE ${source} "${source_text}")
    add_library(layering_${name} OBJECT EXCLUDE_FROM_ALL ${source})
    target_link_libraries(layering_${name} PRIVATE ${library})
    add_test(NAME layering.${name}
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target layering_${name})
    set_tests_properties(layering.${name} PROPERTIES RESOURCE_LOCK kx_build_tree TIMEOUT 300
                         LABELS unit)
endfunction()

foreach(probe ${kx_layering_probes})
    string(REPLACE "|" ";" parts ${probe})
    list(GET parts 0 library)
    list(GET parts 1 header)
    string(REGEX REPLACE "[/.]" "_" header_name ${header})
    set(name ${library}_cannot_include_${header_name})
    kx_layering_probe(${name} kx_${library} "#include \"${header}\"\n")
    set_tests_properties(layering.${name} PROPERTIES
        PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
endforeach()

kx_layering_probe(web_sees_every_lower_folder kx_web
    "#include \"config/config.h\"\n#include \"directory/yp1.h\"\n#include \"foundation/uniString.h\"\n#include \"metadata/metadata.h\"\n#include \"protocols/headerLine.h\"\n#include \"service/stream/streamData.h\"\n#include \"web/pageParts.h\"\n")

# No include climbs with "..": it would pass by the include roots.
add_test(NAME layering.no_include_holds_parent_folder
         COMMAND ${CMAKE_COMMAND} -DKX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/noParentIncludes.cmake)
set_tests_properties(layering.no_include_holds_parent_folder PROPERTIES LABELS unit)
