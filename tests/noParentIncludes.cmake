# Fails when a source file of the program includes a path that holds "..": an include names its
# folder from the repository root, so that the include roots alone decide what a library sees.
# Run as: cmake -DKX_SOURCE_DIR=<root> -P noParentIncludes.cmake
set(folders foundation config metadata service protocols web directory httpframework program
            tests fuzz bench)
set(found "")
foreach(folder ${folders})
    file(GLOB_RECURSE sources ${KX_SOURCE_DIR}/${folder}/*.h ${KX_SOURCE_DIR}/${folder}/*.cpp)
    foreach(source ${sources})
        file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
        foreach(line ${lines})
            file(RELATIVE_PATH name ${KX_SOURCE_DIR} ${source})
            string(APPEND found "${name}: ${line}\n")
        endforeach()
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "Includes that climb out of their folder:\n${found}")
endif()
