# One table of the benchmark as a horizontal bar chart: a bar per row at its
# median, a line from its min to its max. bench/run calls it per table:
#   gnuplot -e "infile='T.tsv'; outfile='T.svg'" bench/chart.gp
# infile starts with two comment lines, "# TITLE" and "# AXIS LABEL", then
# holds "label<TAB>median<TAB>min<TAB>max" lines. An axis of ratios marks the
# baseline's 1 with a dashed line.
ttl = system("sed -n '1s/^# //p' '" . infile . "'")
xl = system("sed -n '2s/^# //p' '" . infile . "'")
ratio = xl[1:5] eq "ratio"
set datafile separator "\t"
stats infile using 2 nooutput
n = STATS_records
stats infile using 3 nooutput
lo = STATS_min
stats infile using 4 nooutput
hi = STATS_max

set terminal svg size 1280, 100 + 26 * n dynamic font "sans,11" background rgb "white"
set termoption noenhanced
set output outfile
set title ttl
set xlabel xl
set yrange [n - 0.4 : -0.6]
set ytics scale 0
set grid xtics lc rgb "#dddddd"
set style fill solid 0.7 noborder
unset key
# Ratios from 0.5 to 1000 (strace) do not fit one linear axis.
if (lo > 0 && hi / lo > 50) {
	set logscale x
	floor_x = 10 ** floor(log10(lo))
	set xrange [floor_x:hi * 3]
} else {
	set xrange [0:hi * 1.12]
	floor_x = 0
}
if (ratio) {
	set arrow from 1, graph 0 to 1, graph 1 nohead front dt 2 lw 1.5 lc rgb "#c03030"
}
plot infile using 2:0:(floor_x):2:($0 - 0.35):($0 + 0.35):ytic(1) with boxxyerror lc rgb "#4a7ebb", \
     '' using 2:0:3:4 with xerrorbars pt 7 ps 0.4 lc rgb "black", \
     '' using 4:0:(sprintf("  %.3g", $2)) with labels left font "sans,10"
