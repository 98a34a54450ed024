# Fails when a source file includes a header of a part it must not use, with
# a message naming the file, the header and what the part may use. The
# compiler refuses such an include too (each part exports only its own
# headers); this check says why, and also refuses paths that climb out of a
# folder ("../"), which the compiler would follow.
#   cmake -DROOT=<source dir> -DPARTS=<folders, lowest first, comma-separated>
#         -DTOPS=<folders that may use every part> [-DSTAMP=<file to touch>] -P check_layers.cmake
# A part may use itself and the parts before it in PARTS; a top folder may use
# itself and every part, but no other top folder.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" parts "${PARTS}")
string(REPLACE "," ";" tops "${TOPS}")
set(known ${parts} ${tops})

set(allowed "")
foreach(part IN LISTS parts)
  list(APPEND allowed ${part})
  set(allowed_${part} ${allowed})
endforeach()
foreach(top IN LISTS tops)
  set(allowed_${top} ${parts} ${top})
endforeach()

set(failures "")
foreach(part IN LISTS known)
  file(GLOB_RECURSE sources "${ROOT}/${part}/*.cpp" "${ROOT}/${part}/*.h")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH shown "${ROOT}" "${source}")
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" header "${line}")
      if(header MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND failures "  ${shown} includes \"${header}\": a path out of its folder\n")
        continue()
      endif()
      set(names_a_part FALSE)
      set(ok FALSE)
      foreach(other IN LISTS known)
        string(FIND "${header}" "${other}/" at)
        if(at EQUAL 0)
          set(names_a_part TRUE)
          if(other IN_LIST allowed_${part})
            set(ok TRUE)
          endif()
        endif()
      endforeach()
      if(names_a_part AND NOT ok)
        list(JOIN allowed_${part} ", " may_use)
        string(APPEND failures "  ${shown} includes \"${header}\": ${part}/ may use only ${may_use}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "A part uses one it must not:\n${failures}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
