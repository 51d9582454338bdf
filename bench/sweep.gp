# The script path's concurrency sweep: requests per second of the service and
# of the spawn loop (its limit without HTTP), and their ratio.
# gnuplot -e "datafile='sweep.dat'; outfile='sweep.png'; subtitle='...'" sweep.gp
# datafile columns: concurrency, service/s, spawn loop/s, ratio.
set terminal pngcairo size 960,600 font "sans,10"
set output outfile
set title "Script path: runs per second by concurrency\n".subtitle
set logscale x 2
set xlabel "concurrent connections (service) / threads (spawn loop)"
set ylabel "requests (runs) per second"
set y2label "service / spawn loop"
set y2range [0:1.2]
set y2tics 0.1
set ytics nomirror
set yrange [0:*]
set grid xtics ytics
set key top left
plot datafile using 1:2 with linespoints lw 2 pt 7 title "service", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "spawn loop (limit)", \
     datafile using 1:4 axes x1y2 with linespoints dt 2 pt 1 title "ratio (right axis)"
